// The texts the operator sees in message boxes.
#pragma once

namespace sensortool {

inline constexpr const char *kStationFormat = "你输入的设备地址格式有误!";
inline constexpr const char *kFunctionFormat = "你输入的功能码格式有误!";
inline constexpr const char *kLengthFormat = "你输入的数据长度格式有误!";
inline constexpr const char *kStartFormat = "你输入的起始地址格式有误!";
// For a length that is a number but floors outside 1 to 24; one that is no number gets
// kLengthFormat.
inline constexpr const char *kLengthRange = "你输入的数据长度格式有误,正确的值应该为1-24!";
inline constexpr const char *kPortClosed = "打开串口出错，请确定串口是否已被占用";
// The limits in the text repeat those tested in cmdOneMClick, so change both together.
inline constexpr const char *kIntervalFormat
    = "你输入的定时时长格式有误，应该为数字，值范围为50-60000!";
inline constexpr const char *kValueInvalid = "你输入的值有误!";
inline constexpr const char *kOldAddressFormat = "你输入的原设备地址格式有误!";
inline constexpr const char *kNewAddressFormat = "你输入的目标设备地址格式有误!";
// Shown when either address floors to 0. The 1-35 here and in kAddressRange has to agree with
// kAddressHigh, which the check uses.
inline constexpr const char *kAddressZero = "请指定正确的设备地址，正确值范围为1-35";
inline constexpr const char *kAddressRange = "请指定正确的设备地址，正确值范围为1-35!";
inline constexpr const char *kSelectPort = "请选择端口";
inline constexpr const char *kPortInUse = "所选的串行端口已被其他设备所使用!";
inline constexpr const char *kPortInUseTitle = "系统信息";
inline constexpr const char *kSaved = "串口设置保存成功";
inline constexpr const char *kSaveFailed = "串口设置保存失败";
inline constexpr const char *kSavedTitle = "系统提示";

} // namespace sensortool

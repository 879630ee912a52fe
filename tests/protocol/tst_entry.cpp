/*
 * Checks how typed text becomes a number, a byte or a single-precision value, and how halves are
 * rounded. QtTest runs a slot once per row of the `_data` slot that shares its name, so the
 * conversion rules live in tables and the slots just compare. One text goes through every reader
 * in the same pass, which keeps their answers consistent: text that is no number must fail as a
 * byte as well. The remaining slots cover huge input and the narrower range of a float.
 */
#include "protocol/entry.h"

#include <QtTest>

#include <cmath>
#include <string>

using namespace sensortool;

class tst_Entry : public QObject
{
    Q_OBJECT
private slots:
    void conversions_data();
    void conversions();
    void roundsHalfToEven_data();
    void roundsHalfToEven();
    void hugeTextIsReadInLinearTime();
    void singlePrecision();
};

// Columns: the number read (NaN: not a number), floor, byte value of the
// floor (-1: fails), converted to a byte (-1: fails).
void tst_Entry::conversions_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<double>("number");
    QTest::addColumn<int>("flooredByte");
    QTest::addColumn<int>("roundedByte");
    const double nan = std::nan("");
    QTest::newRow("empty") << "" << nan << -1 << -1;
    QTest::newRow("blanks") << "  " << nan << -1 << -1;
    QTest::newRow("blanks around") << " 12 " << 12.0 << 12 << 12;
    QTest::newRow("tab around") << "\t7\t" << 7.0 << 7 << 7;
    QTest::newRow("exponent") << "1e3" << 1000.0 << -1 << -1;
    QTest::newRow("exponent sign") << "2.5E+1" << 25.0 << 25 << 25;
    // Floor and rounding part ways below zero: the floor is -1, outside a byte, while rounding
    // gives 0, which fits.
    QTest::newRow("minus half") << "-0.5" << -0.5 << -1 << 0;
    QTest::newRow("2.5") << "2.5" << 2.5 << 2 << 2;
    QTest::newRow("3.5") << "3.5" << 3.5 << 3 << 4;
    QTest::newRow("35.9") << "35.9" << 35.9 << 35 << 36;
    QTest::newRow("leading point") << ".5" << 0.5 << 0 << 0;
    QTest::newRow("trailing point") << "5." << 5.0 << 5 << 5;
    QTest::newRow("point alone") << "." << nan << -1 << -1;
    QTest::newRow("plus sign") << "+4" << 4.0 << 4 << 4;
    QTest::newRow("sign alone") << "-" << nan << -1 << -1;
    // The floor 255 is still a byte, but 255.9 rounds to 256 and fails, so the range is checked
    // after rounding, not before.
    QTest::newRow("255.9") << "255.9" << 255.9 << 255 << -1;
    QTest::newRow("256") << "256" << 256.0 << -1 << -1;
    QTest::newRow("255.5 rounds to 256") << "255.5" << 255.5 << 255 << -1;
    QTest::newRow("hex 0x10") << "0x10" << nan << -1 << -1;
    QTest::newRow("hex &H10") << "&H10" << nan << -1 << -1;
    QTest::newRow("thousands 1,5") << "1,5" << nan << -1 << -1;
    QTest::newRow("trailing text") << "12abc" << nan << -1 << -1;
    QTest::newRow("inner blank") << "1 2" << nan << -1 << -1;
    QTest::newRow("inf") << "inf" << nan << -1 << -1;
    QTest::newRow("nan") << "nan" << nan << -1 << -1;
    QTest::newRow("exponent without digits") << "1e" << nan << -1 << -1;
    QTest::newRow("overflow 1e400") << "1e400" << nan << -1 << -1;
    // Too small for a double reads as zero, whereas too large counts as no number at all.
    QTest::newRow("underflow 1e-400") << "1e-400" << 0.0 << 0 << 0;
    // The leading zeros don't save it: the value is 1e394, still past a double's range.
    QTest::newRow("zeros then overflow") << "0.000001e400" << nan << -1 << -1;
    QTest::newRow("full-width digit") << "１" << nan << -1 << -1;
}

void tst_Entry::conversions()
{
    QFETCH(QString, text);
    QFETCH(double, number);
    QFETCH(int, flooredByte);
    QFETCH(int, roundedByte);

    const std::string entry = text.toStdString();
    const auto read = readNumber(entry);
    QCOMPARE(isNumeric(entry), !std::isnan(number));
    QCOMPARE(read.has_value(), !std::isnan(number));
    // NaN rows stop at the two checks above; dereferencing their empty result would be undefined.
    if (read) {
        QCOMPARE(*read, number);
        QCOMPARE(*wholeNumber(entry), std::floor(number));
    }
    // The qualified name is needed because the fetched column flooredByte hides the function. -1
    // stands for failure, as no byte has that value.
    QCOMPARE(
        sensortool::flooredByte(entry) ? int(*sensortool::flooredByte(entry)) : -1, flooredByte);
    QCOMPARE(convertedToByte(entry) ? int(*convertedToByte(entry)) : -1, roundedByte);
}

void tst_Entry::roundsHalfToEven_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<double>("rounded");
    QTest::newRow("0.5") << 0.5 << 0.0;
    QTest::newRow("1.5") << 1.5 << 2.0;
    QTest::newRow("2.5") << 2.5 << 2.0;
    QTest::newRow("-0.5") << -0.5 << 0.0;
    QTest::newRow("-1.5") << -1.5 << -2.0;
    QTest::newRow("60000.7") << 60000.7 << 60001.0;
    QTest::newRow("1000.5") << 1000.5 << 1000.0;
    // 65535 is odd, so the half goes up to 65536, one past what 16 bits hold; 1000.5 goes down to
    // the even 1000.
    QTest::newRow("65535.5") << 65535.5 << 65536.0;
}

void tst_Entry::roundsHalfToEven()
{
    QFETCH(double, value);
    QFETCH(double, rounded);
    QCOMPARE(roundHalfEven(value), rounded);
}

void tst_Entry::hugeTextIsReadInLinearTime()
{
    const std::string digits(1 << 20, '7');
    QVERIFY(!readNumber(digits)); // overflows a double
    QVERIFY(!readNumber(std::string(1 << 20, ' ')));
    // A one after 1,048,576 zeros lies far below the smallest double, so it must read as 0 and not
    // as a failure.
    std::string fraction = "0." + std::string(1 << 20, '0') + "1";
    QCOMPARE(*readNumber(fraction), 0.0);
    QVERIFY(!readNumber(digits + "x"));
}

void tst_Entry::singlePrecision()
{
    QCOMPARE(*readSingle("-1000"), -1000.0f);
    QCOMPARE(*readSingle("1000.5"), 1000.5f);
    QVERIFY(!readSingle("1e39")); // beyond single precision
    QVERIFY(!readSingle("abc"));
    // -0.3 + 65536 held in single precision is 65535.69..., which rounds to 65536.
    QCOMPARE(roundHalfEven(*readSingle("-0.3") + 65536.0f), 65536.0);
}

QTEST_GUILESS_MAIN(tst_Entry)
#include "tst_entry.moc"

#include "timezone.h"

namespace sensortool {

void nameTheTimeZone() { }

} // namespace sensortool

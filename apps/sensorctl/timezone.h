// The local time zone, named once for the whole run.
#pragma once

namespace sensortool {

// With TZ unset the C library looks at /etc/localtime afresh for every local
// time taken (Linux): four stats a logged row, a tenth of a back-to-back
// exchange over Modbus TCP. Named, the zone is read once; its daylight saving
// rules come with it, and a zone changed under a running poll is taken up at
// its next start. Nothing to do on Windows.
void nameTheTimeZone();

} // namespace sensortool

#pragma once
// Points the streaming layer's log lines and clocks, and the date-time functions' clock, at the
// module's log and its process-wide clock (so that a test's replacement clock steers them too).
// Takes effect once per process; every RTSP session calls it before it makes its scheduler.
void UseModuleEnvironment();

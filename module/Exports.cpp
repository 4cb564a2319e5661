#define KORIDU_EXPORT extern "C" __attribute__((visibility("default")))
KORIDU_EXPORT int Load(void*, void*) { return 0; }
KORIDU_EXPORT int Unload() { return 0; }
KORIDU_EXPORT int Open() { return 0; }
KORIDU_EXPORT int Close() { return 0; }
KORIDU_EXPORT int Read() { return 0; }
KORIDU_EXPORT int Write(void*, void*) { return 0; }
KORIDU_EXPORT int IOCTL(void*, void*) { return 0; }

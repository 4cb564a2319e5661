#pragma once
// The built module in the stand-in host, started the way the live tests run it: loaded, kept
// mapped after the host's dlclose (so that a leak report at exit can name the module's functions),
// opened, Read running, and SecondsPerConnect set small. Needs KORIDU_MODULE_PATH.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "tools/host/lib/HostStub.h"

namespace livetest {

inline ::testing::AssertionResult StartModuleInHost(hoststub::HostStub& host, int secondsPerConnect) {
    if (!host.LoadModule(KORIDU_MODULE_PATH)) return ::testing::AssertionFailure() << host.LastError();
    dlopen(KORIDU_MODULE_PATH, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    if (!host.Load()) return ::testing::AssertionFailure() << "Load refused";
    host.Open();
    host.StartRead();
    if (!host.SendConfig("<?xml ?><Qelm Delta=\"0\"><Devices ID=\"1376256\"/><Servers><Server><Globals "
                         "SecondsPerConnect=\"" + std::to_string(secondsPerConnect) + "\"/></Server></Servers></Qelm>"))
        return ::testing::AssertionFailure() << "configuration refused";
    return ::testing::AssertionSuccess();
}

}  // namespace livetest

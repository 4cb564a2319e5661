#pragma once
#include "alarm/AlarmSenders.h"
#include "input/UdpPortPool.h"

// What a device and its inputs use of the module's root, handed to each device when it is made,
// so that nothing below the root knows the manager. The HTTP executor and SecondsPerConnect are
// not here: they are the host sink's (core/HostRecord.h), because the HTTP channels, which see only
// the ground layer, run the transfers and the retry schedules that read them.
class ModuleServices {
public:
    // The RTP ports of every input of the module.
    virtual UdpPortPool& PortPool() = 0;
    // The port the module's alarm server listens on; cameras are told to send their alarms there.
    virtual unsigned short AlarmPort() const = 0;
    // Where the devices register the addresses and MAC their camera's alarms come from.
    virtual AlarmSenderIndex& AlarmSenders() = 0;

protected:
    ~ModuleServices() = default;
};

// For a device made without a root (tests of a device alone): a port pool and a sender index of
// its own and the alarm server's default port.
ModuleServices& StandaloneServices();

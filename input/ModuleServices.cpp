/*
 * Serves devices made without a root from one function-local static, built on the first call, so
 * they all share its port pool and sender index.
 */
#include "input/ModuleServices.h"

#include "alarm/AlarmManager.h"

namespace {
class Standalone final : public ModuleServices {
public:
    UdpPortPool& PortPool() override { return pool_; }
    unsigned short AlarmPort() const override { return AlarmManager::kAlarmPort; }
    AlarmSenderIndex& AlarmSenders() override { return senders_; }

private:
    UdpPortPool pool_;
    AlarmSenderIndex senders_;
};
}  // namespace

ModuleServices& StandaloneServices() {
    static Standalone services;
    return services;
}

#include "input/ModuleServices.h"

#include "input/AlarmManager.h"

namespace {
class Standalone final : public ModuleServices {
public:
    UdpPortPool& PortPool() override { return pool_; }
    unsigned short AlarmPort() const override { return AlarmManager::kAlarmPort; }

private:
    UdpPortPool pool_;
};
}  // namespace

ModuleServices& StandaloneServices() {
    static Standalone services;
    return services;
}

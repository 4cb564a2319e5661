#include "tests/common/RecordCapture.h"

#include <mutex>

#include "core/LogRate.h"

namespace testsupport {
namespace {
std::recursive_mutex g_mutex;  // a capture's own call-back may log from inside module code
RecordCapture* g_current = nullptr;
}  // namespace

RecordCapture::RecordCapture() {
    sink_.SetCheckReturns(false);
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    previous_ = g_current;
    g_current = this;
    ipcam::SetHostCallbackOverride(&RecordCapture::Trampoline);
}

RecordCapture::~RecordCapture() {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    if (g_current == this) {
        g_current = previous_;
    } else {
        // Destroyed out of order: unlink it from the chain.
        for (RecordCapture* c = g_current; c; c = c->previous_)
            if (c->previous_ == this) c->previous_ = previous_;
    }
    if (!g_current) ipcam::SetHostCallbackOverride(nullptr);
}

int RecordCapture::Trampoline(ipcam::HostRecord* record, int reserved) {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    if (!g_current) return -1;
    return g_current->sink_.Handle(record, reserved);
}

std::vector<std::string> RecordCapture::LogTexts(int level) const {
    std::vector<std::string> out;
    for (const hoststub::LogLine& l : LogLines())
        if (level == 0 || l.level == level) out.push_back(l.text);
    return out;
}

void RecordCapture::Clear() {
    sink_.Store().Clear();
    sink_.Credentials().Reset();
    // What comes after is seen afresh: no line is held back by a rate from before.
    ipcam::ResetLogRates();
}

void* RecordCapture::LendBuffer(const std::string& text) {
    sink_.SetCheckReturns(true);
    return sink_.Ledger().Lend(text);
}

}  // namespace testsupport

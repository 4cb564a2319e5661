// The input set of a device.
#include "device/DeviceInputs.h"

#include <algorithm>

#include "core/Log.h"
#include "device/Device.h"
#include "input/Input.h"

CInput* DeviceInputs::Find(const List& inputs, int inputNumber, int streamIndex) {
    for (const auto& input : inputs)
        if (input->inputNumber == inputNumber && input->streamIndex == streamIndex) return input.get();
    return nullptr;
}

CInput* DeviceInputs::GetOrCreate(List& inputs, std::map<int, InputControlState>& states, CDevice* owner,
                                  const std::string& host, int inputNumber, int streamIndex) {
    if (CInput* found = Find(inputs, inputNumber, streamIndex)) return found;
    if (inputNumber < 0 || inputNumber > kMaxInputNumber || streamIndex < 0 || streamIndex > kMaxStreamIndex) {
        LogMessage(50, "Device(%s): Input %d, stream %d refused: outside the camera's inputs.", host.c_str(),
                   inputNumber, streamIndex);
        return nullptr;
    }
    List::iterator at = inputs.begin();
    for (; at != inputs.end(); ++at) {
        const CInput* other = at->get();
        if (other->inputNumber > inputNumber || (other->inputNumber == inputNumber && other->streamIndex > streamIndex))
            break;
    }
    CInput* input = inputs.insert(at, std::make_unique<CInput>(owner, inputNumber, streamIndex))->get();
    if (states.find(inputNumber) == states.end()) {
        InputControlState state;
        state.videoLossState = -1;
        state.channel = inputNumber;
        states.emplace(inputNumber, state);
    }
    return input;
}

unsigned int DeviceInputs::Highest(const List& inputs) {
    int highest = 0;
    for (const auto& input : inputs) highest = std::max(highest, input->inputNumber);
    return static_cast<unsigned int>(highest);
}

bool DeviceInputs::Erase(List& inputs, int inputNumber, int streamIndex) {
    bool erased = false;
    for (size_t i = 0; i < inputs.size();) {
        if (inputs[i]->inputNumber == inputNumber && inputs[i]->streamIndex == streamIndex) {
            inputs.erase(inputs.begin() + static_cast<long>(i));
            erased = true;
        } else {
            ++i;
        }
    }
    return erased;
}

void DeviceInputs::DeleteAll(List& inputs) {
    List doomed;
    doomed.swap(inputs);
    doomed.clear();
}

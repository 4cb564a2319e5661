#pragma once
#include <map>
#include <memory>
#include <string>
#include <vector>

class CDevice;
class CInput;
struct InputControlState;

// The input set of a device: its inputs sorted by (input number, stream index) and one control
// state per input number.
class DeviceInputs {
public:
    typedef std::vector<std::unique_ptr<CInput>> List;
    // Host-given numbers index the frame address and the camera's channels: only the ranges the
    // cameras have.
    static constexpr int kMaxInputNumber = 15;
    static constexpr int kMaxStreamIndex = 4;

    static CInput* Find(const List& inputs, int inputNumber, int streamIndex);
    // The input, made in its place (with a control state for its number, when that is new) when
    // absent; null, logged under host, for a number outside the ranges. owner: the device the
    // input belongs to.
    static CInput* GetOrCreate(List& inputs, std::map<int, InputControlState>& states, CDevice* owner,
                               const std::string& host, int inputNumber, int streamIndex);
    // The highest input number (0 when there is only input 0 or none).
    static unsigned int Highest(const List& inputs);
    // Deletes the input (number, stream index); false when there was none.
    static bool Erase(List& inputs, int inputNumber, int streamIndex);
    // Emptied first: an input going away finds the device without it.
    static void DeleteAll(List& inputs);
};

/*
 * Translates between the camera's rule texts and the module's rule numbers with two constant
 * tables. Parsing scans a list in which digits and words lead to the same number, while the two
 * naming functions index kWords directly. The rows of kWords must therefore stay in the order of
 * the AnalyticRuleType values.
 */
#include "alarm/AnalyticRuleType.h"

namespace {
struct RuleWords {
    const char* display;
    const char* camera;
};
const RuleWords kWords[] = {
    {"unknown analytic rule type", "unknown analytic"},
    {"Intrusion", "intruder"},
    {"Loitering", "loitering"},
    {"Direction", "direction"},
    {"Scene Change", "scenechg"},
    {"Object Detection", "object"},
    {"Line Cross", "crossline"},
};
}  // namespace

int ParseAnalyticRuleType(const std::string& text) {
    // The camera numbers object detection 4 and line cross 5; scene change has no number.
    struct Entry {
        const char* text;
        int type;
    };
    // The text "4" gives 5, as "object" does, and AnalyticRuleShortName(5) leads back to "object".
    static const Entry kTexts[] = {
        {"1", kAnalyticIntrusion},       {"intruder", kAnalyticIntrusion},
        {"2", kAnalyticLoitering},       {"loitering", kAnalyticLoitering},
        {"3", kAnalyticDirection},       {"direction", kAnalyticDirection},
        {"scenechg", kAnalyticSceneChange},
        {"4", kAnalyticObjectDetection}, {"object", kAnalyticObjectDetection},
        {"5", kAnalyticLineCross},       {"crossline", kAnalyticLineCross},
    };
    for (const Entry& e : kTexts)
        if (text == e.text) return e.type;
    return kAnalyticNone;
}

std::string AnalyticRuleTypeName(int type) {
    if (type < 0 || type > 6) return std::string();
    return kWords[type].display;
}

std::string AnalyticRuleShortName(int type) {
    // Type 0 shares the fallback row here.
    if (type < 1 || type > 6) return kWords[0].camera;
    return kWords[type].camera;
}

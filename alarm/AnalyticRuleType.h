#pragma once
#include <cstdint>
#include <string>

// Analytic (iVMD) rule types as the module numbers them. The camera's own numbering differs
// from 4 on, so camera texts always go through ParseAnalyticRuleType.
enum AnalyticRuleType : uint8_t {
    kAnalyticNone = 0,
    kAnalyticIntrusion = 1,
    kAnalyticLoitering = 2,
    kAnalyticDirection = 3,
    kAnalyticSceneChange = 4,
    kAnalyticObjectDetection = 5,
    kAnalyticLineCross = 6,
};

// The rule type of a camera rule-type text, compared exactly (case matters); 0 for any text
// that names no rule type.
int ParseAnalyticRuleType(const std::string& text);

// Display word of a rule type ("" outside 0..6) and the camera's word ("unknown analytic"
// outside 1..6).
std::string AnalyticRuleTypeName(int type);
std::string AnalyticRuleShortName(int type);

// The fixed texts of the persona file (persona_texts.cc).
#pragma once

namespace orim::runner {

extern const char* const kIdentityHeader;
extern const char* const kInboxHygiene;
extern const char* const kDecisionLayer;
extern const char* const kLearnDecide;
extern const char* const kWorkflows;
extern const char* const kMachineRules;
extern const char* const kRTKLine;
extern const char* const kCodeGraphLine;

}  // namespace orim::runner

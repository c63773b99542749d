// The process groups, helper commands and program search the runner uses,
// under the runner's own names. They live in winproc (winproc/groups.h,
// winproc/winproc.h); modules other than the runner use them from there.
#pragma once

#include "winproc/groups.h"
#include "winproc/winproc.h"

namespace orim::runner {

using winproc::winSignal;
using winproc::kInterrupt;
using winproc::kKill;
using winproc::kTerminate;

using winproc::CmdOptions;
using winproc::CmdOutcome;
using winproc::CmdResult;
using winproc::DefaultPath;
using winproc::DefaultRunEnv;
using winproc::EndStaleGroups;
using winproc::EnvList;
using winproc::exitCode;
using winproc::ForkGroup;
using winproc::GroupMembers;
using winproc::GroupRecordDir;
using winproc::IgnoreSIGPIPE;
using winproc::kDefaultPosixPath;
using winproc::kDefaultWindowsPath;
using winproc::LookPath;
using winproc::NotFoundError;
using winproc::PosixSignal;
using winproc::RunCmd;
using winproc::SetGroupRecordDir;
using winproc::endGroup;
using winproc::groupLive;
using winproc::signalGroup;
using winproc::signalPid;
using winproc::startGroup;
using winproc::ValidUTF8;

}  // namespace orim::runner

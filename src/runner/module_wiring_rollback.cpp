// The wiring of rollback sessions.
#include "runner/module_wiring_rollback.h"

#include "core/variable_access.h"
#include "objects/instance_life.h"
#include "rollback/rollback_session.h"
#include "runner/builtin_groups.h"
#include "runner/frame.h"

namespace {

int64_t CurrentFrame() { return Run_GetCurrentFrame(); }
int64_t ConfirmedFrame() { return Run_GetConfirmedFrame(); }
bool ManagedLocked() { return Rollback_ManagedLockDepth() > 0; }

}  // namespace

void ModuleWiring_Rollback() {
  Builtins_AddRegistrar(BuiltinGroup::kMultiplayer, Rollback_RegisterBuiltins);

  // One running flag and one managed-object lock serve both the variable
  // writes and the instance life.
  VariableAccessHooks access = Variable_GetAccessHooks();
  access.rollbackRunning = Rollback_IsRunning;
  access.rollbackReadOnlyDepth = Rollback_ManagedLockDepth;
  access.rollbackReasonText = Rollback_ManagedLockReason;
  Variable_SetAccessHooks(access);

  InstanceRollbackHooks instances = Instance_GetRollbackHooks();
  instances.rollbackActive = Run_IsRollbackActive;
  instances.currentFrame = CurrentFrame;
  instances.managedLocked = ManagedLocked;
  instances.confirmedFrame = ConfirmedFrame;
  Instance_SetRollbackHooks(instances);
}

// The wiring of rollback sessions: the built-ins in the multiplayer group,
// the read-only variables, and the seams through which instances, variables
// and the random generator learn that a rollback game runs.
#pragma once

void ModuleWiring_Rollback();

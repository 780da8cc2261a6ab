// Roles whose subsystems are not part of this build yet. Each answers with a clear error.
// Every role is built now; the file stays as the place for the next one.
#include "lib/roles.h"

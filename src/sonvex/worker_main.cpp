// The "--transcribe-worker" role over the real engine.
#include "engine_supervisor/worker.h"
#include "lib/roles.h"
#include "sonvex/binding.h"

namespace velto {

int32_t run_transcribe_worker() {
  sonvex::SonvexEngine engine;
  return engine_supervisor::run_worker_process(engine, engine_supervisor::current_process_args());
}

}  // namespace velto

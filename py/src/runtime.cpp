#include "py/src/runtime.h"

#include "orchestrator/src/config.h"

namespace tarnix::py {

std::uint32_t resolve_auto_backend(std::uint32_t /*device_id*/) {
  // No GPU payload can be probed by this build, so automatic selection stays on the host.
  return orchestrator::BACKEND_CORE;
}

}  // namespace tarnix::py

#include "py/src/module.h"

namespace tarnix::py {

PyObject* runtime_capabilities(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) {
  return not_implemented("runtime_capabilities");
}

}  // namespace tarnix::py

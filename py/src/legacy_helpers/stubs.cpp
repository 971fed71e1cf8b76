// Placeholder registrations for the helper classes until their implementations land.
#include "py/src/module.h"

namespace tarnix::py {
namespace {
// A slot list holding only its terminator: these classes have no methods, constructor or
// docstring.
PyType_Slot STUB_SLOTS[] = {{0, nullptr}};
}  // namespace

// Each stub is sized as a bare PyObject, and DISALLOW_INSTANTIATION makes calling the class from
// Python raise TypeError. Only the registered name differs between stubs.
#define TARNIX_STUB_SPEC(var, name)                                                                          \
  PyType_Spec var = {"tarnix_py." name, sizeof(PyObject), 0,                                                 \
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, STUB_SLOTS};
TARNIX_STUB_SPEC(OTS_ENCODER_SPEC, "OTSEncoder")
TARNIX_STUB_SPEC(BATCH_SCHEDULER_SPEC, "BatchScheduler")
TARNIX_STUB_SPEC(CACHE_AWARE_SCHEDULER_SPEC, "CacheAwareScheduler")
TARNIX_STUB_SPEC(DATA_QUALITY_ANALYZER_SPEC, "DataQualityAnalyzer")
TARNIX_STUB_SPEC(SMART_SCHEDULER_SPEC, "SmartScheduler")
}  // namespace tarnix::py

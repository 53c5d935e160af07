// Placeholder until the binding lands.
#include <pybind11/pybind11.h>
#include "exchange.h"
PYBIND11_MODULE(belvan, m) {}

#include "service/instance.h"

#include "service/local_publish.h"
#include "sync/process.h"
#include "sync/reload.h"

namespace service {

Instance::Instance() = default;
Instance::~Instance() = default;

}  // namespace service

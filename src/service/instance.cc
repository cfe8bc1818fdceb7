/*
 * Defines Instance's constructor and destructor where its unique_ptr members' types are complete.
 */
#include "service/instance.h"

#include "service/local_publish.h"
#include "service/sync_process.h"
#include "service/sync_reload.h"

namespace service {

Instance::Instance() = default;
Instance::~Instance() = default;

}  // namespace service

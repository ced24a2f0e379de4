#pragma once
// Hands the wake push (which sits below this layer) the device registry's
// wake topics, the calling device of a request, the topic setter and the
// audit log.
namespace api {

// Installs the process's registry into the wake push; idempotent.
void installWakeDevices();

}  // namespace api

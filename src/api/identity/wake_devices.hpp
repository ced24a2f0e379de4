#pragma once
// Hands the wake push (which sits below this layer) what the token layer
// knows of a request: the device whose token it carries and its client
// address for the audit log.
namespace api {

// Installs them into the wake push; idempotent.
void installWakeDevices();

}  // namespace api

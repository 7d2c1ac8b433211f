#pragma once
// The binding of guest memory to the devices wires the GS, the VUs and the IOP together,
// so it lives with PS2Runtime's construction above the devices; the stubs below them ask
// for it through PS2Runtime::syncCoreSubsystems, which reaches it through this binder.

class PS2Runtime;

using CoreSubsystemBinder = bool (*)(PS2Runtime& runtime);
// Installed by PS2Runtime's constructor, before anything can ask for the binding.
void setCoreSubsystemBinder(CoreSubsystemBinder binder);

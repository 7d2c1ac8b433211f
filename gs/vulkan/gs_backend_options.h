#pragma once
// The pushes of a changed option into the active Vulkan GS backend. They reach only a
// backend that the active-backend record says belongs to this runtime.

class PS2Runtime;

// Stores the mipmap flag in the runtime and passes it to the runtime's Vulkan backend.
void setMipmapsOption(PS2Runtime& runtime, bool enabled);
// Passes the runtime's current display aspect to its Vulkan backend.
void pushAspectToGsBackend(PS2Runtime& runtime);

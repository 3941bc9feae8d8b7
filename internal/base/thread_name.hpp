#pragma once
// Names the calling thread, so that a sample, a crash report or a debugger tells the agent's
// threads apart. The system keeps at most 15 characters.
namespace stv {

void nameThisThread(const char* name);

}  // namespace stv

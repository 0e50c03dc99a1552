#pragma once
// nrplatform is built with hidden visibility, so every library and program
// that links it has a copy of its own. Stand-ins whose state lives only in
// the process (nothing on disk) mark their functions with this: they keep
// default visibility, NRCommon exports them, and the dynamic linker binds
// every copy to one definition, so the whole process shares one state.
#define NR_PLATFORM_PROCESS_STATE __attribute__((visibility("default")))

#pragma once

#if defined(_WIN32)
#define STARVANE_EXPORT extern "C" __declspec(dllexport)
#else
#define STARVANE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

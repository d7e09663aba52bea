// What the processor offers the vector loops, for their run-time dispatch.
//
// The C library learns it once as the program starts, and these read its
// answer. __builtin_cpu_supports would ask the processor again, from a
// constructor that runs before main in every program that names it: a dozen
// cpuid instructions, each of which a virtual machine traps, about 50
// microseconds of every start there, before a tool has read a byte.
#pragma once

#if defined(__x86_64__) || defined(__i386__)
// (glibc's header is C that GCC's C++ accepts and clang's does not; clang
// builds are the fuzz and analysis builds, whose start does not matter.)
#if __has_include(<sys/platform/x86.h>) && !defined(__clang__)
#include <sys/platform/x86.h>
#define CPU_FEATURES_FROM_LIBC 1
#endif

enum class CpuFeature {
    PCLMUL,
    SSE4_1,
    POPCNT,
    BMI,
    BMI2,
    AVX2,
    AVX512F,
    AVX512BW,
    AVX512VL,
    AVX512VBMI,
    AVX512VBMI2,
    VPCLMULQDQ,
};

// Whether the processor has `feature` and the system lets programs use it.
inline bool cpu_has(CpuFeature feature)
{
#if defined(CPU_FEATURES_FROM_LIBC)
    switch (feature) {
    case CpuFeature::PCLMUL: return CPU_FEATURE_ACTIVE(PCLMULQDQ);
    case CpuFeature::SSE4_1: return CPU_FEATURE_ACTIVE(SSE4_1);
    case CpuFeature::POPCNT: return CPU_FEATURE_ACTIVE(POPCNT);
    case CpuFeature::BMI: return CPU_FEATURE_ACTIVE(BMI1);
    case CpuFeature::BMI2: return CPU_FEATURE_ACTIVE(BMI2);
    case CpuFeature::AVX2: return CPU_FEATURE_ACTIVE(AVX2);
    case CpuFeature::AVX512F: return CPU_FEATURE_ACTIVE(AVX512F);
    case CpuFeature::AVX512BW: return CPU_FEATURE_ACTIVE(AVX512BW);
    case CpuFeature::AVX512VL: return CPU_FEATURE_ACTIVE(AVX512VL);
    case CpuFeature::AVX512VBMI: return CPU_FEATURE_ACTIVE(AVX512_VBMI);
    case CpuFeature::AVX512VBMI2: return CPU_FEATURE_ACTIVE(AVX512_VBMI2);
    case CpuFeature::VPCLMULQDQ: return CPU_FEATURE_ACTIVE(VPCLMULQDQ);
    }
    return false;
#else
    switch (feature) {
    case CpuFeature::PCLMUL: return __builtin_cpu_supports("pclmul");
    case CpuFeature::SSE4_1: return __builtin_cpu_supports("sse4.1");
    case CpuFeature::POPCNT: return __builtin_cpu_supports("popcnt");
    case CpuFeature::BMI: return __builtin_cpu_supports("bmi");
    case CpuFeature::BMI2: return __builtin_cpu_supports("bmi2");
    case CpuFeature::AVX2: return __builtin_cpu_supports("avx2");
    case CpuFeature::AVX512F: return __builtin_cpu_supports("avx512f");
    case CpuFeature::AVX512BW: return __builtin_cpu_supports("avx512bw");
    case CpuFeature::AVX512VL: return __builtin_cpu_supports("avx512vl");
    case CpuFeature::AVX512VBMI: return __builtin_cpu_supports("avx512vbmi");
    case CpuFeature::AVX512VBMI2: return __builtin_cpu_supports("avx512vbmi2");
    case CpuFeature::VPCLMULQDQ: return __builtin_cpu_supports("vpclmulqdq");
    }
    return false;
#endif
}
#endif

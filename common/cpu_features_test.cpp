#include "common/cpu_features.h"

#include <gtest/gtest.h>

#include <string_view>

namespace {

#if defined(__x86_64__) || defined(__i386__)
// The C library's answer, which the tools read, against the compiler's own
// probe of the processor, feature by feature: a feature read from the wrong
// place would send a loop to instructions the processor lacks, or keep it
// from ones it has.
TEST(CpuFeatures, AgreeWithTheCompilersProbe)
{
    struct Case {
        CpuFeature feature;
        std::string_view name;
        bool probed;
    };
    const Case cases[] = {
        {CpuFeature::PCLMUL, "pclmul", static_cast<bool>(__builtin_cpu_supports("pclmul"))},
        {CpuFeature::SSE4_1, "sse4.1", static_cast<bool>(__builtin_cpu_supports("sse4.1"))},
        {CpuFeature::POPCNT, "popcnt", static_cast<bool>(__builtin_cpu_supports("popcnt"))},
        {CpuFeature::BMI, "bmi", static_cast<bool>(__builtin_cpu_supports("bmi"))},
        {CpuFeature::BMI2, "bmi2", static_cast<bool>(__builtin_cpu_supports("bmi2"))},
        {CpuFeature::AVX2, "avx2", static_cast<bool>(__builtin_cpu_supports("avx2"))},
        {CpuFeature::AVX512F, "avx512f", static_cast<bool>(__builtin_cpu_supports("avx512f"))},
        {CpuFeature::AVX512BW, "avx512bw", static_cast<bool>(__builtin_cpu_supports("avx512bw"))},
        {CpuFeature::AVX512VL, "avx512vl", static_cast<bool>(__builtin_cpu_supports("avx512vl"))},
        {CpuFeature::AVX512VBMI, "avx512vbmi",
         static_cast<bool>(__builtin_cpu_supports("avx512vbmi"))},
        {CpuFeature::AVX512VBMI2, "avx512vbmi2",
         static_cast<bool>(__builtin_cpu_supports("avx512vbmi2"))},
        {CpuFeature::VPCLMULQDQ, "vpclmulqdq",
         static_cast<bool>(__builtin_cpu_supports("vpclmulqdq"))},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cpu_has(c.feature), c.probed) << c.name;
}
#endif

}  // namespace

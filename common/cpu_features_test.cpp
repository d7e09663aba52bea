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
        {CpuFeature::pclmul, "pclmul", static_cast<bool>(__builtin_cpu_supports("pclmul"))},
        {CpuFeature::sse4_1, "sse4.1", static_cast<bool>(__builtin_cpu_supports("sse4.1"))},
        {CpuFeature::popcnt, "popcnt", static_cast<bool>(__builtin_cpu_supports("popcnt"))},
        {CpuFeature::bmi, "bmi", static_cast<bool>(__builtin_cpu_supports("bmi"))},
        {CpuFeature::bmi2, "bmi2", static_cast<bool>(__builtin_cpu_supports("bmi2"))},
        {CpuFeature::avx2, "avx2", static_cast<bool>(__builtin_cpu_supports("avx2"))},
        {CpuFeature::avx512f, "avx512f", static_cast<bool>(__builtin_cpu_supports("avx512f"))},
        {CpuFeature::avx512bw, "avx512bw",
         static_cast<bool>(__builtin_cpu_supports("avx512bw"))},
        {CpuFeature::avx512vl, "avx512vl",
         static_cast<bool>(__builtin_cpu_supports("avx512vl"))},
        {CpuFeature::avx512vbmi, "avx512vbmi",
         static_cast<bool>(__builtin_cpu_supports("avx512vbmi"))},
        {CpuFeature::avx512vbmi2, "avx512vbmi2",
         static_cast<bool>(__builtin_cpu_supports("avx512vbmi2"))},
        {CpuFeature::vpclmulqdq, "vpclmulqdq",
         static_cast<bool>(__builtin_cpu_supports("vpclmulqdq"))},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cpu_has(c.feature), c.probed) << c.name;
}
#endif

}  // namespace

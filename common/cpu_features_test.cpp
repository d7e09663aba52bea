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
        {CpuFeature::pclmul, "pclmul", __builtin_cpu_supports("pclmul") != 0},
        {CpuFeature::sse4_1, "sse4.1", __builtin_cpu_supports("sse4.1") != 0},
        {CpuFeature::popcnt, "popcnt", __builtin_cpu_supports("popcnt") != 0},
        {CpuFeature::bmi, "bmi", __builtin_cpu_supports("bmi") != 0},
        {CpuFeature::bmi2, "bmi2", __builtin_cpu_supports("bmi2") != 0},
        {CpuFeature::avx2, "avx2", __builtin_cpu_supports("avx2") != 0},
        {CpuFeature::avx512f, "avx512f", __builtin_cpu_supports("avx512f") != 0},
        {CpuFeature::avx512bw, "avx512bw", __builtin_cpu_supports("avx512bw") != 0},
        {CpuFeature::avx512vl, "avx512vl", __builtin_cpu_supports("avx512vl") != 0},
        {CpuFeature::avx512vbmi, "avx512vbmi", __builtin_cpu_supports("avx512vbmi") != 0},
        {CpuFeature::avx512vbmi2, "avx512vbmi2", __builtin_cpu_supports("avx512vbmi2") != 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cpu_has(c.feature), c.probed) << c.name;
}
#endif

}  // namespace

// --slice K/N of a fault campaign: its points dealt out to N slices (the
// point of row i, from 1, to slice (i - 1) % N + 1), of which one run takes
// the K-th. ctest runs a campaign's slices as tests of their own, each within
// its own time limit; together they are the campaign. Rows keep the numbers
// they have in the whole campaign.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <string>

namespace bench {

struct CampaignSlice {
    size_t k = 1, n = 1;

    // Reads "K/N" with 1 <= K <= N; false (and unchanged) for anything else.
    bool Parse(const std::string &text)
    {
        char *end = nullptr;
        const unsigned long long k1 = std::strtoull(text.c_str(), &end, 10);
        if (end == text.c_str() || *end != '/') return false;
        const char *second = end + 1;
        const unsigned long long n1 = std::strtoull(second, &end, 10);
        if (end == second || *end != '\0' || k1 < 1 || k1 > n1) return false;
        k = static_cast<size_t>(k1);
        n = static_cast<size_t>(n1);
        return true;
    }

    // Whether the point of row index + 1 is in this slice.
    bool Takes(size_t index) const { return index % n == k - 1; }

    // How many of the first count rows are in this slice.
    size_t Count(size_t count) const { return count / n + (count % n >= k ? 1 : 0); }

    // ", slice K of N", or nothing for the whole campaign.
    std::string Text() const
    {
        return n == 1 ? std::string() : ", slice " + std::to_string(k) + " of " + std::to_string(n);
    }
};

}  // namespace bench

#pragma once

namespace veltaro {

// The only component that changes the search index.
class IndexBuilder {
public:
    // Validates or creates the index at directory.search_index.
    static void setup();
};

}  // namespace veltaro

#pragma once

namespace veltaro {

// The process entry: configuration, command line, log, index, listener.
class QvServer {
public:
    static int main(int argc, char** argv);
};

}  // namespace veltaro

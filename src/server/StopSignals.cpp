/*
 * Turns signals into a plain function call on an ordinary thread, where locks and logging are
 * allowed, unlike in a signal handler. The signals are blocked in the thread mask and a detached
 * thread takes them one at a time.
 */
#include "server/StopSignals.h"

#include "base/Log.h"
#include "base/VeltaroError.h"
#include "server/MainServer.h"

#include <pthread.h>
#include <signal.h>

#include <cstring>
#include <string>
#include <thread>

namespace veltaro {

namespace {

void block(const sigset_t& signals) {
    // The pthread functions return the error number and do not set errno.
    int error = pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    if (error != 0) {
        throw VeltaroError(std::string("The stop signals could not be blocked: ") + std::strerror(error));
    }
}

}  // namespace

void StopSignals::blockHangUp() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGHUP);
    block(signals);
}

void StopSignals::install() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    // Must come before the thread starts: it inherits this mask, and sigwait needs its signals
    // blocked.
    block(signals);
    // Detached: it waits for the life of the process, and the process may end without a signal.
    std::thread([signals] {
        int received = 0;
        while (sigwait(&signals, &received) == 0) {
            if (received == SIGHUP) {
                Log::info("Signal SIGHUP was received and is ignored.");
                continue;
            }
            Log::info(std::string("Signal ") + (received == SIGINT ? "SIGINT" : "SIGTERM") +
                      " was received. Stopping.");
            // The loop goes on afterwards, so a second Ctrl-C calls this again.
            MainServer::shutdownServer();
        }
    }).detach();
}

}  // namespace veltaro

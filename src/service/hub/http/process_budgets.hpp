#pragma once

#include <atomic>
#include <cstddef>

#include "service/hub/http/admission.hpp"
#include "service/hub/http/budget.hpp"

namespace marrowfen::hub {

// Bytes kept of request bodies that no route has taken yet, by every connection together: bodies of
// routes still deciding or not yet asked, and start bodies still arriving.
inline constexpr std::size_t PROCESS_BODY_BUDGET = 16 * 1048576;

// Bytes of responses made and not yet taken by their peers.
inline constexpr std::size_t PROCESS_RESPONSE_BUDGET = 16 * 1048576;

// Bytes that queued blocking work holds (a start's program and argument) until it is done.
inline constexpr std::size_t PROCESS_WORK_BUDGET = 8 * 1048576;

// What every connection of a process holds for its peers, together. A connection that holds
// responses or queued work asks its routes for nothing new while that budget is spent; one that
// holds none is always served.
struct ProcessBudgets {
    explicit ProcessBudgets(std::size_t body_limit = PROCESS_BODY_BUDGET,
                            std::size_t response_limit = PROCESS_RESPONSE_BUDGET,
                            std::size_t work_limit = PROCESS_WORK_BUDGET)
        : bodies(body_limit), responses(response_limit), work(work_limit) {}

    ByteBudget bodies;
    ByteBudget responses;
    ByteBudget work;
    // Connections that wait for room in one of the budgets.
    AdmissionWaiters admission;
    // The HTTP/2 connections open; when the last one ends, their freed buffers go back to the system.
    std::atomic<std::size_t> connections = 0;
    // Connections that ended on an exception of their own (memory running out, say).
    std::atomic<std::size_t> connections_failed = 0;

    // Bytes of `budget` were given back: the connections that wait for room look again. Cheap when
    // none waits.
    void released(const ByteBudget& budget) {
        if (!budget.exhausted()) admission.wake_all();
    }
};

// The process's own.
ProcessBudgets& process_budgets();

}  // namespace marrowfen::hub

/*
 * Runs submitted jobs on an asio thread pool, where both draining and destruction block until the
 * jobs already posted have finished.
 */
#include "core/worker_pool.h"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

namespace nimbra {

WorkerPool::WorkerPool(unsigned threads) : pool_(std::make_unique<asio::thread_pool>(threads)) {}

WorkerPool::~WorkerPool() { pool_->join(); }

void WorkerPool::drain() { pool_->wait(); }

void WorkerPool::submit(std::function<void()> work) { asio::post(*pool_, std::move(work)); }

}  // namespace nimbra

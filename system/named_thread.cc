#include "system/named_thread.h"

#include "base/log_format.h"

#include <boost/thread/thread.hpp>

#include <cerrno>
#include <stdexcept>

namespace kssystem {

void RunNamedThread(const std::wstring& name) { kslogging::Log(kslogging::Verbose, L"Thread: %1%", name); }

CThread::CThread(std::function<void()> body) : m_Body(std::move(body)), m_Thread(std::make_unique<boost::thread>()) {}

CThread::~CThread() {
  weakJoin(true);
  // An interrupted join leaves the thread running: let it go rather than
  // depend on what the thread library does with a joinable handle.
  if (m_Thread->joinable()) {
    m_Thread->detach();
  }
}

void CThread::RunThread() {
  if (m_Thread->joinable()) {
    throw std::logic_error("kssystem::CThread::RunThread: the thread was already started");
  }
  // The thread gets its own copy of the body and nothing of this object, so
  // the body may destroy its CThread.
  *m_Thread = boost::thread([body = m_Body] {
    try {
      body();
    } catch (const boost::thread_interrupted&) {
      kslogging::Log(kslogging::Info, L"%1% - thread terminated by interruption", L"operator()");
    }
  });
}

void CThread::Interrupt() { m_Thread->interrupt(); }

void CThread::Detach() { m_Thread->detach(); }

void CThread::Join() { m_Thread->join(); }

boost::thread& CThread::GetThread() { return *m_Thread; }

const boost::thread& CThread::GetThread() const { return *m_Thread; }

bool CThread::weakJoin(bool detachOnDeadlock) {
  const boost::thread::id id = m_Thread->get_id();
  if (id != boost::thread::id() && id == boost::this_thread::get_id()) {
    try {
      m_Thread->detach();
    } catch (const boost::system::system_error&) {
      kslogging::Log(kslogging::Error, L"%1% - thread has been already %2% detached", L"weakJoin", id);
      return false;
    }
    kslogging::Log(kslogging::Info, L"%1% - thread %2% has succesfully detached itself", L"weakJoin", id);
    return true;
  }
  try {
    if (!m_Thread->joinable()) {
      return false;
    }
    m_Thread->join();
    return true;
  } catch (const boost::thread_interrupted&) {
    kslogging::Log(kslogging::Error, L"%1% - interrupted during a join() call", L"weakJoin");
    return false;
  } catch (const boost::system::system_error& error) {
    if (error.code().value() == EDEADLK) {
      if (detachOnDeadlock && m_Thread->joinable()) {
        m_Thread->detach();
      }
      return false;
    }
    return error.code().value() == EINVAL;
  }
}

}  // namespace kssystem

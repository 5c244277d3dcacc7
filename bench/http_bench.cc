// Our HTTP client against the curl command on a private nginx on loopback,
// measured in the same run:
//   small   many GETs of /static/hello.txt, a fixed number at a time
//           (curl: --parallel --parallel-max over a generated config file)
//   large   one download of /static/large.bin, the body discarded chunk by
//           chunk (curl: -o /dev/null)
// Each round times one whole run of each side, wall clock, the two sides
// alternating so that drift of the machine hits both alike. A run of ours
// includes making the client and ends with its last completion; a run of
// curl includes starting the process and ends when it has exited. The
// summary gives the median round of each side and ours divided by curl's.
// The CPU time each side spent (user and system: this process's for ours,
// the curl process's for curl) is printed too: on a busy machine it varies
// far less than the wall clock.
//
//   http_bench [--rounds N] [--requests N] [--parallel N] [--size-mib N]
//              [--threads N]   (worker threads under our client's strand)

#include "base/basic_io_service.h"
#include "base/strand.h"
#include "net/http/curl_multi_shared.h"
#include "net/http/http_client_impl.h"
#include "testing/net/http_servers.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Settings {
  int rounds = 9;
  int requests = 1000;
  int parallel = 32;
  std::size_t sizeMiB = 256;
  int threads = 2;
};

Settings ParseArguments(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (i + 1 >= argc) throw std::invalid_argument("missing value after " + name);
    const long value = std::strtol(argv[++i], nullptr, 10);
    if (value <= 0) throw std::invalid_argument("bad value for " + name);
    if (name == "--rounds") {
      settings.rounds = static_cast<int>(value);
    } else if (name == "--requests") {
      settings.requests = static_cast<int>(value);
    } else if (name == "--parallel") {
      settings.parallel = static_cast<int>(value);
    } else if (name == "--threads") {
      settings.threads = static_cast<int>(value);
    } else if (name == "--size-mib") {
      settings.sizeMiB = static_cast<std::size_t>(value);
    } else {
      throw std::invalid_argument("unknown option " + name);
    }
  }
  return settings;
}

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double CpuSeconds(const rusage& usage) {
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double OwnCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return CpuSeconds(usage);
}

// Wall and CPU seconds of one run.
struct Run {
  double wall = 0;
  double cpu = 0;
};

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// A private folder for curl's config file, removed with its content.
class TempFolder {
 public:
  TempFolder() {
    char name[] = "/tmp/http_bench.XXXXXX";
    if (!::mkdtemp(name)) throw std::runtime_error("mkdtemp failed");
    m_Path = name;
  }
  ~TempFolder() {
    std::remove((m_Path + "/small.curlrc").c_str());
    ::rmdir(m_Path.c_str());
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& Path() const { return m_Path; }

 private:
  std::string m_Path;
};

// --- curl ----------------------------------------------------------------

// Runs curl with `arguments` and waits for it; a failing transfer (curl
// exits non-zero, --fail included) ends the benchmark. Returns curl's CPU
// seconds.
double RunCurl(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  std::string program = "curl";
  argv.push_back(program.data());
  std::vector<std::string> copies = arguments;
  for (auto& argument : copies) argv.push_back(argument.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // This process ignores SIGPIPE; curl gets the default back.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, "curl", &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error(std::string("cannot start curl: ") + std::strerror(spawned));
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) throw std::runtime_error("wait4 failed");
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("curl failed with status " + std::to_string(status));
  return CpuSeconds(usage);
}

// The config file for curl's parallel run: every URL with its own output.
std::string WriteCurlConfig(const std::string& folder, const std::string& url, int count) {
  const std::string path = folder + "/small.curlrc";
  std::ofstream out(path, std::ios::trunc);
  for (int i = 0; i < count; ++i) out << "url = \"" << url << "\"\noutput = \"/dev/null\"\n";
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
  return path;
}

Run CurlSmall(const std::string& configFile, int parallel) {
  const auto start = Clock::now();
  const double cpu = RunCurl({"--silent", "--show-error", "--fail", "--noproxy", "*", "--parallel",
                              "--parallel-max", std::to_string(parallel), "--config", configFile});
  return {Seconds(start), cpu};
}

// curl starting and ending without a transfer: part of every curl run,
// printed so that the reader can tell it from the transfer itself.
Run CurlStartup() {
  const auto start = Clock::now();
  const double cpu = RunCurl({"--version"});
  return {Seconds(start), cpu};
}

Run CurlLarge(const std::string& url) {
  const auto start = Clock::now();
  const double cpu = RunCurl({"--silent", "--show-error", "--fail", "--noproxy", "*", "--output", "/dev/null", url});
  return {Seconds(start), cpu};
}

// --- ours ----------------------------------------------------------------

// Counts completions and checks each result; the first bad one is kept for
// the error message.
class Completions {
 public:
  explicit Completions(int expected) : m_Remaining(expected) {}

  void Finished(const kshttp::HttpRequestResult& result, std::uint64_t received, std::uint64_t expectedBytes) {
    std::lock_guard lock(m_Mutex);
    if (m_Failure.empty() && (result.state != kshttp::HttpRequestState::Finished || result.responseCode != 200 ||
                              received != expectedBytes)) {
      m_Failure = "state " + std::to_string(static_cast<int>(result.state)) + ", status " +
                  std::to_string(result.responseCode) + ", " + std::to_string(received) + " of " +
                  std::to_string(expectedBytes) + " bytes" + (result.error ? ": " + result.error->message : "");
    }
    if (--m_Remaining == 0) m_Done.notify_all();
  }

  void Wait() {
    std::unique_lock lock(m_Mutex);
    if (!m_Done.wait_for(lock, std::chrono::minutes(5), [this] { return m_Remaining == 0; }))
      throw std::runtime_error("requests did not finish");
    if (!m_Failure.empty()) throw std::runtime_error("request failed: " + m_Failure);
  }

 private:
  std::mutex m_Mutex;
  std::condition_variable m_Done;
  int m_Remaining;
  std::string m_Failure;
};

class OurSide {
 public:
  explicit OurSide(int threads)
      : m_Pool(ksasyncwrapper::BasicIOService::Create(threads, [](std::uint64_t) {}, "")),
        m_Strand(std::make_shared<ksasyncwrapper::AsioStrand>(*m_Pool)) {}

  ~OurSide() { m_Pool->Stop(std::chrono::seconds(10)); }

  Run Small(const std::string& url, int count, int parallel, std::size_t bodySize) {
    const double cpu = OwnCpuSeconds();
    const auto start = Clock::now();
    auto client = NewClient(static_cast<std::uint32_t>(parallel));
    Completions completions(count);
    for (int i = 0; i < count; ++i) Get(*client, url, bodySize, completions);
    completions.Wait();
    const Run run{Seconds(start), OwnCpuSeconds() - cpu};
    Release(std::move(client));
    return run;
  }

  Run Large(const std::string& url, std::size_t bodySize) {
    const double cpu = OwnCpuSeconds();
    const auto start = Clock::now();
    auto client = NewClient(1);
    Completions completions(1);
    Get(*client, url, bodySize, completions);
    completions.Wait();
    const Run run{Seconds(start), OwnCpuSeconds() - cpu};
    Release(std::move(client));
    return run;
  }

 private:
  std::shared_ptr<kshttp::IHttpClient> NewClient(std::uint32_t parallel) {
    kshttp::HttpClientOptions options;
    options.maxConcurrentRequests = parallel;
    // A slow machine must not turn the large download into a time-out.
    options.requestOptions.requestTimeout = boost::posix_time::minutes(5);
    return m_Factory.Create(ksstd::nn_checked(std::shared_ptr<ksasyncwrapper::IStrand>(m_Strand)), options)
        .as_nullable();
  }

  // Lets the client's handles go before the next run starts, outside the
  // timed part.
  static void Release(std::shared_ptr<kshttp::IHttpClient> client) {
    client.reset();
    const auto limit = Clock::now() + std::chrono::seconds(30);
    while (kshttp::CurlMultiShared::LiveInstances() != 0) {
      if (Clock::now() > limit) throw std::runtime_error("the client's curl handles were not released");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  static void Get(kshttp::IHttpClient& client, const std::string& url, std::size_t expectedBytes,
                  Completions& completions) {
    // Only the byte count is kept: the body goes chunk by chunk.
    auto received = std::make_shared<std::uint64_t>(0);
    kshttp::HttpRequestCallbacks callbacks;
    callbacks.onData = [received](std::int32_t, const char*, std::size_t size) { *received += size; };
    callbacks.onFinished = [received, expectedBytes, &completions](bool, bool&, const kshttp::HttpRequestResult& r) {
      completions.Finished(r, *received, expectedBytes);
    };
    client.Start(kshttp::HttpRequestData::Get(url), callbacks);
  }

  std::unique_ptr<ksasyncwrapper::IIOServiceImpl> m_Pool;
  std::shared_ptr<ksasyncwrapper::AsioStrand> m_Strand;
  kshttp::HttpClientFactory m_Factory;
};

void PrintRound(const char* what, int round, const Run& ours, const Run& curl, double work, const char* unit) {
  std::printf("  %-5s round %2d: ours %7.0f %s (%.3f s, cpu %.3f s), curl %7.0f %s (%.3f s, cpu %.3f s)\n", what,
              round + 1, work / ours.wall, unit, ours.wall, ours.cpu, work / curl.wall, unit, curl.wall, curl.cpu);
  std::fflush(stdout);
}

// The median round of each side as a rate of `work` per second, ours
// divided by curl's, and the same for CPU time.
void PrintSummary(const char* what, const std::vector<Run>& ours, const std::vector<Run>& curl, double work,
                  const char* unit) {
  auto medianOf = [](const std::vector<Run>& runs, double Run::*field) {
    std::vector<double> values;
    for (const Run& run : runs) values.push_back(run.*field);
    return Median(values);
  };
  const double oursRate = work / medianOf(ours, &Run::wall);
  const double curlRate = work / medianOf(curl, &Run::wall);
  const double oursCpu = medianOf(ours, &Run::cpu);
  const double curlCpu = medianOf(curl, &Run::cpu);
  std::printf("%s: ours %.0f %s, curl %.0f %s, ratio %.2f; cpu ours %.3f s, curl %.3f s, cpu ratio %.2f\n", what,
              oursRate, unit, curlRate, unit, oursRate / curlRate, oursCpu, curlCpu,
              oursCpu > 0 ? curlCpu / oursCpu : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  // As the daemon does, before any thread exists: our HTTP client relies on
  // it (libcurl is told to leave signal dispositions alone).
  std::signal(SIGPIPE, SIG_IGN);
  try {
    const Settings settings = ParseArguments(argc, argv);
    const std::size_t largeSize = settings.sizeMiB * 1024 * 1024;

    // Started from the main thread: the servers end with the thread that
    // started them.
    kshttp::testing::PrivateNginx web(kshttp::testing::NginxOptions{largeSize});
    web.Start();
    const std::string smallUrl = web.HttpUrl("/static/hello.txt");
    const std::string largeUrl = web.HttpUrl("/static/large.bin");
    const std::size_t smallSize = kshttp::testing::PrivateNginx::kHelloBody.size();

    const TempFolder folder;
    const std::string configFile = WriteCurlConfig(folder.Path(), smallUrl, settings.requests);

    OurSide ours(settings.threads);
    // One unmeasured run of each warms nginx's file cache and the programs.
    ours.Small(smallUrl, settings.parallel, settings.parallel, smallSize);
    CurlLarge(largeUrl);
    ours.Large(largeUrl, largeSize);

    std::printf("%d GETs of %zu bytes, %d at a time; one download of %zu MiB; %d rounds; %d worker threads\n",
                settings.requests, smallSize, settings.parallel, settings.sizeMiB, settings.rounds, settings.threads);
    std::vector<Run> oursSmall, curlSmall, oursLarge, curlLarge;
    for (int round = 0; round < settings.rounds; ++round) {
      curlSmall.push_back(CurlSmall(configFile, settings.parallel));
      oursSmall.push_back(ours.Small(smallUrl, settings.requests, settings.parallel, smallSize));
      PrintRound("small", round, oursSmall.back(), curlSmall.back(), settings.requests, "req/s");
    }
    for (int round = 0; round < settings.rounds; ++round) {
      curlLarge.push_back(CurlLarge(largeUrl));
      oursLarge.push_back(ours.Large(largeUrl, largeSize));
      PrintRound("large", round, oursLarge.back(), curlLarge.back(), largeSize / 1e6, "MB/s");
    }
    std::vector<Run> startups;
    for (int round = 0; round < settings.rounds; ++round) startups.push_back(CurlStartup());
    std::vector<double> startupWall, startupCpu;
    for (const Run& run : startups) {
      startupWall.push_back(run.wall);
      startupCpu.push_back(run.cpu);
    }
    std::printf("curl start-up alone (curl --version): %.3f s, cpu %.3f s\n", Median(startupWall),
                Median(startupCpu));
    // Ratios above 1: ours is faster, or needs less CPU.
    PrintSummary("small GETs", oursSmall, curlSmall, settings.requests, "requests/s");
    PrintSummary("download  ", oursLarge, curlLarge, largeSize / 1e6, "MB/s");
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "http_bench: %s\n", error.what());
    return 1;
  }
}

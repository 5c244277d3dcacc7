#include "iot/monitoring/mqtt_topics.h"

#include <cstddef>

namespace ksiotmonitoring {

const std::map<MqttTopic, std::string>& GetMqttTopics() {
  static const std::map<MqttTopic, std::string> topics = {
      {MqttTopic::LiveData, "v1/connector/+/sensor/+/livedata"},
  };
  return topics;
}

std::string FillTopicWildcards(const std::string& topic, const std::vector<std::string>& values) {
  std::string result;
  result.reserve(topic.size());
  std::size_t next = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = topic.find('/', start);
    const std::string level = topic.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (level == "+") {
      if (next == values.size()) {
        return {};
      }
      const std::string& value = values[next++];
      if (value.empty() || value.find_first_of(std::string("/+#\0", 4)) != std::string::npos) {
        return {};
      }
      result += value;
    } else {
      result += level;
    }
    if (end == std::string::npos) {
      break;
    }
    result += '/';
    start = end + 1;
  }
  return next == values.size() ? result : std::string();
}

}  // namespace ksiotmonitoring

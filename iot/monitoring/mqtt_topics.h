#pragma once

// The topics of the local MQTT broker on which the monitoring side and the
// agent exchange data. A topic with "+" levels is a pattern; the publisher
// fills its wildcards, in order, with the names of the objects it talks
// about.

#include <map>
#include <string>
#include <vector>

namespace ksiotmonitoring {

enum class MqttTopic {
  // Wildcards: the connector name, then the data-source ID.
  LiveData,
};

// The whole table; never empty, one entry per MqttTopic value.
const std::map<MqttTopic, std::string>& GetMqttTopics();

// Replaces the "+" levels of `topic`, in order, with `values`. Empty when
// the counts differ or a value is not usable as one topic level (empty, or
// holding '/', '+', '#' or a NUL byte): a name taken from a peer must not
// move a publication to another topic or turn it into a pattern.
std::string FillTopicWildcards(const std::string& topic, const std::vector<std::string>& values);

}  // namespace ksiotmonitoring

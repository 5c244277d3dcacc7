#include "wire/sessionprotocol/meeting_identifiers.h"

#include "wire/sessionprotocol/participant.h"

#include <boost/uuid/string_generator.hpp>

#include <array>

namespace ksstream {

namespace {

constexpr std::uint32_t kFirstStreamType = 1;
constexpr std::uint32_t kLastStreamType = 34;

// Index 0 is stream type 1. Peers compare these bytes: never change one.
constexpr std::array<const char*, kLastStreamType> kStreamTypeUuids = {
    "1accdea8-09c3-40f9-a699-b7051251fbd7", "69e1e0a3-2efa-4364-aa0b-140b8669ab4b",
    "7a1fb1a8-47c6-4440-b7ca-54a7e58c111d", "7e377fbe-248a-4b70-8dcf-214333f55968",
    "16f66c28-8c51-4820-82e5-4015581005d7", "39f8c238-87a6-4fc5-8173-872482924948",
    "f751449f-844f-4dc6-8b52-222a2d25e29c", "c30bcf97-b627-4b59-b0d3-c50136c1ea68",
    "765e4a1d-49f9-4e2c-9207-2fd1faaf2384", "74eb2281-403a-4905-bd03-837cc2260b6e",
    "b2169bb6-71ed-4790-9efc-de1e20abe67b", "364fdf6a-48b1-4752-94a5-18dbd96f3b87",
    "6cb777d6-5267-422f-8556-8c568c209b93", "a1e8c415-7b77-4817-8fec-7694acd7809c",
    "2663b79c-4e96-4303-b08f-eda464b83fae", "64e61745-55de-411c-ad3a-79a5e5d44815",
    "e48b0769-a79f-41cc-89e3-a1cfd27a013c", "575cf4c0-794c-4cec-a974-a675da578fdd",
    "5ad29455-f896-456c-9900-4e0d8189fdf2", "3e2cb47d-4077-4d13-b870-b13d9c478a33",
    "9fe9e315-038c-4a4d-b4ff-a465142033e7", "9c9ffb61-8403-4e7c-8c21-e931b30ef52f",
    "6dba3068-f94c-47e1-819c-be15c75aa821", "a4da01ca-c0f8-4cbe-8800-5309bac135c7",
    "3825b10f-fe04-4767-8dd2-eab6247201a5", "97669627-a036-4d71-9277-fd53d07ff402",
    "86611138-ebdc-47b1-ad0e-12ef3bff7835", "97f90e13-c208-4e57-92ff-cc1cfa641d1e",
    "e863d0f6-3916-4af0-8b36-280af5eb9452", "b3670b12-3da4-4265-8118-c103bc4c41cb",
    "73c3d5a4-a774-4189-a11e-b996ed5f75c4", "d01843e6-1202-4ade-a7e8-f95543f18285",
    "3f4b6ba9-e064-4013-8a04-13990cb629e3", "f1a384c2-1f55-4c26-9208-a38c6ed663d3",
};

}  // namespace

boost::uuids::uuid GetStreamTypeUuid(std::uint32_t streamType) {
  // Parsed once; the function-local static makes the first use thread-safe.
  static const std::array<boost::uuids::uuid, kLastStreamType> uuids = [] {
    std::array<boost::uuids::uuid, kLastStreamType> parsed{};
    boost::uuids::string_generator generator;
    for (std::size_t i = 0; i < parsed.size(); ++i) {
      parsed[i] = generator(kStreamTypeUuids[i]);
    }
    return parsed;
  }();
  if (streamType < kFirstStreamType || streamType > kLastStreamType) {
    return boost::uuids::uuid{};
  }
  return uuids[streamType - kFirstStreamType];
}

}  // namespace ksstream

namespace ksclientbase {

std::int32_t MapConferenceRole(std::int32_t role, std::int32_t secondCode) {
  if (secondCode == 0) {
    return 0;
  }
  if (secondCode == 2) {
    return 1;
  }
  switch (role) {
    case 0:
      return 0;
    case 1:
      return 2;
    case 2:
      return 3;
    case 3:
      return 1;
    default:
      return 4;
  }
}

bool TestRightBit(const std::bitset<16>& rights, std::size_t position) {
  return position < rights.size() && rights.test(position);
}

bool HasParticipantRole(const kssessionprotocol::Participant& participant, std::uint32_t wantedRole) {
  constexpr std::uint32_t kRouter = static_cast<std::uint32_t>(kssessionprotocol::ParticipantType::Router);
  constexpr std::uint32_t kMatchesAny = static_cast<std::uint32_t>(kssessionprotocol::ParticipantType::Spectator |
                                                                   kssessionprotocol::ParticipantType::Organizer);
  std::uint32_t role = static_cast<std::uint32_t>(participant.GetParticipantType());
  if ((wantedRole & kRouter) == 0) {
    role &= ~kRouter;
  }
  return role == wantedRole || (role & kMatchesAny) != 0;
}

bool HasValidParticipantId(const kssessionprotocol::Participant& participant) {
  return participant.HasParticipantIdentifier();
}

}  // namespace ksclientbase

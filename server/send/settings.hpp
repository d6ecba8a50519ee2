// The optional [server.send] table: how subscriber connections hand their bytes to the kernel.
#pragma once

#include "section_reader.hpp"

namespace qw {

enum class SendBackendSetting { automatic, io_uring, sendmsg };

struct SendSection {
  // automatic: io_uring when the kernel allows it, sendmsg otherwise.
  SendBackendSetting backend = SendBackendSetting::automatic;
  // The table is written: the operator chose, and start-up says which back-end runs and why.
  bool present = false;
};

toml_reader::Outcome read_send_section(const toml::node& n, SendSection& out);

}  // namespace qw

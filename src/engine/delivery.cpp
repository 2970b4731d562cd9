#include "engine/delivery.h"

#include <iostream>

namespace quorlin {

// Fed from any thread until the process ends, so never destroyed.
BlockingQueue<bool, quitting>& queue_unsent_chats = *new BlockingQueue<bool, quitting>(1);

void trigger_send_unsent_chats() {
  const bool queued = queue_unsent_chats.enqueue(true);
  std::cout << "TRIGGER SEND _UNSENT RETURNED " << queued << ";;;" << queue_unsent_chats.size_approx()
            << std::endl;
}

}  // namespace quorlin

// Marks the code of one subscriber's turn at a wake-up, from the hub resuming it to its send
// system call and back to parking. With thousands of subscribers a turn runs once per
// subscriber per event, each separated from the last by a system call; where a system call
// empties the TLB (page-table isolation on a processor without PCID, as on many virtual
// machines), every 4 KiB page of code the turn runs costs a page walk each time. Marked
// functions are linked side by side (GCC puts them in .text.hot), so a turn runs from a few
// pages instead of one per source file.
#pragma once

#define QW_HOT_PATH [[gnu::hot]]

#include "tests/sample_images.h"

TestSnapshot sampleSnapshot(std::uint32_t base) {
    TestSnapshot s;
    s.base = base;
    s.global(5, 4, 4);
    s.process(0x0005, 0x0001, 0x0005, 4, 0x003, 1,
              {thread(5, 0, 0x014, 2, 0, 120, 340), thread(7, 1, 0x014, 1, 0, 3, 4), thread(9, 1, 0x163, 2, 0, 0, 1)});
    s.process(0x8001, 0x0005, 0x12345, 2, 0x004, 2, {thread(0x8001, 0, 0x014, 3, 1, 2, 0)});
    s.process(0x0003, 0x0000, 0x0003, 0, 0x100, 9, {});
    s.process(0x0001, 0x0000, 0x0001, 4, 0x001, 3, {thread(1, 1, 0x114, 2, 0, 0x80000000u, 5)});
    s.alloc(4);  // the word after the last thread record: not a process
    s.sem16({{2, 1, 0x01, 0x03, "[sysv key 0x0000abcd id 32768]"}, {1, 0, 0x02, 0x01, "/posix-sem"}, {0, 0, 0, 0, ""}});
    s.shmem({{2, 2, 1, "[sysv key 0x00000000 id 5]"}, {1, 1, 2, "/posix-shm"}, {0, 0, 0, ""}});
    s.module(3, 0x0000, 0, "[kthreadd]", {});
    s.module(1, 0x0203, 4, "/usr/bin/prog", {4, 7});
    s.module(4, 0x0203, 4, "/usr/lib/libc.so.6", {});
    s.module(2, 0x0203, 5, "/usr/sbin/daemon", {4});
    s.file(8, 2, OpenFileEntry{3, 1, 0x8000, 0, 1234, 0x801, 0x21}, "/etc/passwd");
    s.file(8, 1, OpenFileEntry{1, 1, 0x8401, 1, 0x80000000u, 0x801, 0x20}, "/var/log/app.log (deleted)");
    s.file(8, 3, OpenFileEntry{4, 2, 0x98000, 0, 4096, 0x2a, 0x12}, "/home/zo\xc3\xab/.cache");
    return s;
}

TestSnapshot emptySnapshot() {
    TestSnapshot s;
    s.global(0, 0, 0);
    return s;
}

TestSnapshot wideSnapshot(bool marked) {
    TestSnapshot s;
    s.wideIds = true;
    s.global(5, 4, 2);
    s.process(0x2FFFE, 0x0001, 0x2FFFE, 4, 0x003, 2, {thread(0x2FFFE, 0, 0x014, 2, 0, 1, 2)});
    s.process(0x12345, 0x2FFFE, 0x2FFFE, 2, 0x004, 1,
              {thread(0x12345, 1, 0x014, 1, 0, 10, 20), thread(74566, 0, 0x014, 2, 0, 3, 4)});
    s.process(0xFFFF, 0x0001, 0xFFFF, 4, 0x003, 2, {thread(0xFFFF, 1, 0x014, 2, 0, 5, 6)});
    s.process(0x0001, 0x0000, 0x0001, 4, 0x001, 2, {thread(1, 1, 0x114, 2, 0, 7, 8)});
    s.alloc(4);  // the word after the last thread record: not a process
    s.module(1, 0x0203, 4, "/usr/bin/big-pid", {2});
    s.module(2, 0x0203, 5, "/usr/lib/systemd/systemd", {});
    if (!marked) std::memset(s.at<unsigned char>(s.top()->globalRec + sizeof(GlobalRecord)), 0, sizeof kWideIdMarker);
    return s;
}

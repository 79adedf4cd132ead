// The listings. Each reads the snapshot in place and prints with printf; none
// reports or returns anything. Flag arguments count as set when non-zero.
#pragma once

#include <cstdint>

#include "snapshot/module.h"
#include "snapshot/records.h"

// The process index: PID-sorted addresses of the snapshot's process records,
// built once by whichever process listing runs first; the driver releases it.
extern const ProcessRecord** processList;
extern std::int32_t processCount;

void createProcessList(const QTOPLEVEL* top);
int cmpPrc(const void* a, const void* b);
int cmpPrcWide(const void* a, const void* b);
const char* type(int code);
void dumpShortProcess(const QTOPLEVEL* top, int noTitles);
void dumpProcess(const QTOPLEVEL* top, int withThreads, int noTitles);

int cmpModule(const void* a, const void* b);
void dumpModules(const QTOPLEVEL* top, int noTitles, int withDependencies);

int cmpSema16(const void* a, const void* b);
void dumpSema16(const QTOPLEVEL* top, int noTitles);

int cmpShmem(const void* a, const void* b);
void dumpShmem(const QTOPLEVEL* top, int noTitles);

const char* attrib(int attributes);
void dumpFiles(const QTOPLEVEL* top, int noTitles);

void dumpSummary(const QTOPLEVEL* top, int noTitles);

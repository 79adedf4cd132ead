// A library that the child helper loads at run time (dlopen), as a program
// loads a plugin: it imports nothing that the child does not have loaded.
extern "C" int vumoPluginAnswer() { return 42; }

#import "Utils.h"

@implementation Utils

+ (finder::LogFn)logger {
  return [](const std::string& line) { NSLog(@"%s", line.c_str()); };
}

+ (finder::ServicesResult)getServices:(const finder::ServicesClient&)client {
  return client.getServices([Utils logger]);
}

@end

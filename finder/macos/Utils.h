// The extension's bridge to the portable core: its log lines go to NSLog, and its one exchange
// with the daemon.
#import <Foundation/Foundation.h>

#include "finder/log.h"
#include "finder/services.h"

@interface Utils : NSObject

// Writes the core's lines with NSLog.
+ (finder::LogFn)logger;

// The daemon's services through client: the listing, no listing (a status other than 200), or
// the error, each failure logged. One exchange at a time in the process, whoever calls.
+ (finder::ServicesResult)getServices:(const finder::ServicesClient&)client;

@end

// The records that travel between the download engine and the local store: a task (one volume)
// with its page images, as stored in the Task2 and Image2 tables. Text is UTF-8 throughout.
#pragma once

#include <string>
#include <vector>

namespace Yomiraku {

// States of a task (Task2.Status); downloading and paused never reach the table.
enum TaskStatus : int { kTaskWaiting = 0, kTaskDownloading = 1, kTaskFinished = 2, kTaskPaused = 3 };
// States of an image (Image2.status); in flight never reaches the table.
enum ImageStatus : int { kImagePending = 0, kImageInFlight = 1, kImageDone = 2, kImageFailed = 3 };

// One page image, also one Image2 row.
struct ImageItem {
    std::string url;
    std::string ref;    // page address sent as "Referer"
    std::string target; // file name without extension, relative to the task folder
    std::string ext;    // with its dot; empty until the image has arrived
    int status = kImagePending;
};

// What the grab collects for one volume.
struct VolumeItem {
    std::string name; // display name once the volume became a task
    std::string url;
    std::string cookie;
    std::string headers; // "Name: value" lines
    std::vector<ImageItem> images;
};

// A volume on its way into the store: rowid stays -1 until the task is stored.
struct TaskItem : VolumeItem {
    std::string path; // folder that receives the images, normally ending in "/"
    int rowid = -1;
};

// The downloader's and the download view's picture of a stored task; carries no images.
struct TaskRecord {
    std::string name;
    std::string url;
    int rowid = -1;
    std::string cookie;
    std::string headers;
    std::string path;
    int status = kTaskWaiting;
    int done = 0;
    int failed = 0;
    int total = 0;
};

} // namespace Yomiraku

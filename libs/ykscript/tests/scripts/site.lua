-- A site script shaped like the real ones: pattern matching over the page, hooks and image listing.
strVersion = "1.1.1.17"
strAppVersion = "1.2.0.0"
strExample = "http://comic.test/book/42/"

function Yomiraku_ParseInfo(url, page)
  local name = page:match('<h1 class="title">(.-)</h1>')
  if not name then error("no title on " .. url) end
  return {
    name = name,
    author = page:match('<span class="author">(.-)</span>') or "",
    cover = page:match('<img class="cover" src="(.-)"'),
    finished = page:find('class="finished"', 1, true) ~= nil,
  }
end

function Yomiraku_ParseVolumes(url, page)
  local volumes = {}
  for href, title in page:gmatch('<li><a href="(.-)">(.-)</a></li>') do
    volumes[#volumes + 1] = { title = title, url = href }
  end
  return volumes
end

-- The volume address ends in /<pages>/; images are numbered from 1.
function Yomiraku_ParseImages(url)
  local count = tonumber(url:match("/(%d+)/$"))
  if not count then error("not a volume address: " .. url) end
  ykapi2.Notify("count", count)
  ykapi2.Notify("cookie", "sid=abc")
  local images = {}
  for i = 1, count do
    local image = string.format("%s%03d.jpg", url, i)
    ykapi2.Notify("URL", image)
    images[i] = { url = image, ref = url }
  end
  return images
end

function Yomiraku_AfterParseVolumes(url, page)
  return page:find("adult", 1, true) ~= nil
end

function Yomiraku_BeforeDownload(url, page)
  return "not a boolean"
end

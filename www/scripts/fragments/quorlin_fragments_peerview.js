// The open peer: its name and system above the chat with it. The view stays while
// other peers are chosen; each choice only changes the peer it shows.
(function () {
  'use strict';

  quorlin_app.directive('peerview', ['$rootScope', 'ZelkPeers', 'ZelkUtils', 'ZelkFocus',
    function ($rootScope, ZelkPeers, ZelkUtils, ZelkFocus) {
      return {
        restrict: 'E',
        scope: true,
        templateUrl: 'scripts/fragments/peerview.html',
        link: function (scope) {
          scope.small_screen_at_start = $rootScope.small_screen;
          scope.peer = {};
          // Back to the list, on the row of the peer whose chat was open.
          scope.back = function () {
            var id = $rootScope.selected_peer;
            $rootScope.switch_page('home');
            ZelkFocus.when_shown(function () { return ZelkFocus.peer_row(document.querySelector('home'), id); });
          };
          ZelkUtils.when_translated(function () {
            var shown = $rootScope.selected_peer;
            scope.peer = ZelkPeers.peerid_to_peer(shown) || {};
            scope.$on('chat_peer_changed', function (event, id) {
              shown = id;
              scope.peer = ZelkPeers.peerid_to_peer(id) || {};
            });
            // In the small layout no peer list lives beside this view to pull the
            // peers when they change: the view pulls them itself.
            if (scope.small_screen_at_start) {
              ZelkUtils.on_native(scope, 'peers_updated', function () { ZelkPeers.update_peers(scope); },
                { digest: false });
            }
            // A peer renamed (or its system changed) while shown: each peer-list
            // reply holds a new record, which the header follows.
            scope.$watch(function () {
              var peer = ZelkPeers.peerid_to_peer(shown);
              return peer ? peer.alias + '\n' + peer.sys_info : '';
            }, function (now, before) {
              if (now !== before) scope.peer = ZelkPeers.peerid_to_peer(shown) || {};
            });
          });
        }
      };
    }]);
})();
